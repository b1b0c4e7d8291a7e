#include "application.h"
#include "logging.h"
#include "tundevice.h"
#include "version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QSettings>

#include <cstdlib>

namespace {

const char kSettingsFileName[] = "service.ini";
const char kLogFileName[] = "orbis_tun_service.log";
const char kLogFileKey[] = "logFile";

QStringList argumentList(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);
    return arguments;
}

// -vvv is read as three compacted short options, so every occurrence counts.
int verboseOptionCount(const QCommandLineParser &parser)
{
    const QStringList names = parser.optionNames();
    return names.count(QStringLiteral("v")) + names.count(QStringLiteral("verbose"));
}

// The log file named by the settings (a relative name is taken from the
// executable's directory), else the fixed name next to the executable.
QFileInfo logFile(const QSettings &settings)
{
    const QString configured = settings.value(QString::fromLatin1(kLogFileKey)).toString();
    return QFileInfo(gAppDirectory.absoluteFilePath(configured.isEmpty() ? QString::fromLatin1(kLogFileName)
                                                                         : configured));
}

// An on/off setting, read as an admin writes it. Qt's own reading would take
// any other text, "no" and "off" among them, as on. A value that is neither
// is named in unreadable and taken as off, the behaviour without the key.
bool switchSetting(const QSettings &settings, const QString &key, QStringList &unreadable)
{
    const QString text = settings.value(key).toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("on")
        || text == QLatin1String("1"))
        return true;
    if (!text.isEmpty() && text != QLatin1String("false") && text != QLatin1String("no")
        && text != QLatin1String("off") && text != QLatin1String("0"))
        unreadable << key;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Qt's plain Unix event dispatcher instead of the GLib one: the service
    // only waits on a few descriptors and timers, and relaying a packet costs
    // a third fewer instructions per wake-up without GLib's main context and
    // its locks (bench_relay's round trips under callgrind). Qt reads the
    // variable when the application object is created.
    qputenv("QT_NO_GLIB", "1");
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("OrbisClient tunnel service"));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption(QStringList{QStringLiteral("V"), QStringLiteral("version")},
                                           QCoreApplication::translate("main", "Prints version and exit."));
    const QCommandLineOption verboseOption(
        QStringList{QStringLiteral("v"), QStringLiteral("verbose")},
        QCoreApplication::translate("main", "Be verbose. Prints out more information on stdout. Can be used "
                                            "multiple times to increase logging level."));
    const QCommandLineOption configOption(QStringList{QStringLiteral("c"), QStringLiteral("config")},
                                          QCoreApplication::translate("main", "Set configuration file name"),
                                          QStringLiteral("filename"));
    const QCommandLineOption daemonOption(QStringList{QStringLiteral("D"), QStringLiteral("daemon")},
                                          QCoreApplication::translate("main", "Daemon mode. Run in the background."));
    parser.addOption(versionOption);
    parser.addOption(verboseOption);
    parser.addOption(configOption);
    parser.addOption(daemonOption);

    if (!parser.parse(argumentList(argc, argv))) {
        QCoreApplication app(argc, argv);
        qCritical().noquote().nospace() << parser.errorText();
        qCritical().noquote().nospace() << parser.helpText();
        std::exit(1);
    }
    if (parser.isSet(helpOption)) {
        QCoreApplication app(argc, argv);
        qCritical().noquote().nospace() << parser.helpText();
        std::exit(0);
    }

    const QFileInfo executable(QString::fromUtf8(argv[0]));
    const QString executableName = executable.fileName();
    gAppDirectory = executable.absoluteDir();

    if (parser.isSet(versionOption)) {
        qDebug().noquote().nospace() << kServiceVersion;
        std::exit(0);
    }

    const QString settingsPath = parser.isSet(configOption)
                                     ? QFileInfo(parser.value(configOption)).absoluteFilePath()
                                     : gAppDirectory.absoluteFilePath(QString::fromLatin1(kSettingsFileName));
    QSettings settings(settingsPath, QSettings::IniFormat);

    gIsDaemon = false;
    if (parser.isSet(daemonOption)) {
        daemonize(executableName);
        gIsDaemon = true;
    }

    int verbosity = settings.value(QStringLiteral("verbose")).toInt();
    if (verbosity == 0)
        verbosity = verboseOptionCount(parser);
    gStdoutLogLevel = verbosityToLogLevel(verbosity);

    const QString journalVerboseKey = QStringLiteral("journalVerbose");
    gJournalLogLevel = settings.contains(journalVerboseKey)
                           ? verbosityToLogLevel(settings.value(journalVerboseKey).toInt())
                           : QtInfoMsg;

    gIsEnabledInteractionsDebug = false;

    QStringList unreadableSwitches;
    tunDevice::setIpRouteBatch(switchSetting(settings, QStringLiteral("ipRouteBatch"), unreadableSwitches));
    tunDevice::setIpv6LeakProtection(
        switchSetting(settings, QStringLiteral("ipv6LeakProtection"), unreadableSwitches));
    gSocketGroup = settings.value(QStringLiteral("socketGroup")).toString();

    const QFileInfo log = logFile(settings);
    Logger::globalInstance()->open(gJournalLogLevel, gStdoutLogLevel, log.absolutePath(), log.fileName(), false,
                                   gIsDaemon);
    for (const QString &key : unreadableSwitches)
        qWarning().noquote().nospace() << "Setting " << key << " is neither true nor false, taken as false";

    return application(argc, argv);
}
