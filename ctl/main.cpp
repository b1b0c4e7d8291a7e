// orbis-tunctl: the admin's command-line tool for OrbisClientTunService.

#include "checkcommand.h"
#include "console.h"
#include "upcommand.h"
#include "upoptions.h"

#include <QCoreApplication>
#include <QStringList>

namespace {

QString usage()
{
    return QStringLiteral(
        "Usage: orbis-tunctl COMMAND [OPTIONS]\n"
        "\n"
        "Talks to the running OrbisClientTunService over its socket.\n"
        "\n"
        "Commands:\n"
        "  check    open a test tunnel, ping through it, remove it, and report\n"
        "  up       open and configure a tunnel and relay its packets to a UDP peer\n"
        "           until SIGINT or SIGTERM\n"
        "\n"
        "orbis-tunctl COMMAND --help describes a command. Exit status 0 on\n"
        "success, 1 on any failure.\n");
}

bool isHelp(const QString &argument)
{
    return argument == QLatin1String("--help") || argument == QLatin1String("-h");
}

// --help or -h counts only as the sole option. Any other option, including help followed by more,
// is rejected naming the first option, with status 1.
int runCheck(const QStringList &options)
{
    if (!options.isEmpty() && isHelp(options.first()) && options.size() == 1) {
        console::print(checkCommand::helpText().trimmed());
        return 0;
    }
    if (!options.isEmpty()) {
        console::error(QStringLiteral("check takes no options (unexpected \"%1\")").arg(options.first()));
        return 1;
    }
    checkCommand check;
    return check.run();
}

// Help is detected inside parse, which returns true at once for it, so a parse failure is reported
// with status 1 before help is looked at.
int runUp(const QStringList &options)
{
    upOptions parsed;
    if (!parsed.parse(options)) {
        console::error(QStringLiteral("up: ") + parsed.errorString() + QStringLiteral(" (see orbis-tunctl up --help)"));
        return 1;
    }
    if (parsed.isHelpRequested()) {
        console::print(upOptions::helpText().trimmed());
        return 0;
    }
    upCommand up(parsed);
    return up.run();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // mid(1) drops the program name, leaving the command followed by its options.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty()) {
        console::error(QStringLiteral("no command given\n") + usage().trimmed());
        return 1;
    }
    const QString command = arguments.first();
    const QStringList options = arguments.mid(1);
    // Help is tested before the command names, so `orbis-tunctl --help` or `-h` prints the general
    // usage with status 0 rather than an unknown-command error.
    if (isHelp(command)) {
        console::print(usage().trimmed());
        return 0;
    }
    if (command == QLatin1String("check"))
        return runCheck(options);
    if (command == QLatin1String("up"))
        return runUp(options);
    // Any other first argument is an error that also shows the usage, exit status 1.
    console::error(QStringLiteral("unknown command \"%1\"\n").arg(command) + usage().trimmed());
    return 1;
}
