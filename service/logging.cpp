#include "logging.h"

Logger::Logger() : mLogFile(new QFile(this)) {}
Logger::~Logger() = default;
Logger *Logger::globalInstance() { static Logger instance; return &instance; }
void Logger::open(QtMsgType, QtMsgType, QString, QString, bool, bool) {}
void Logger::myMsgHandler(QtMsgType, const QMessageLogContext &, const QString &) {}
bool Logger::passes(QtMsgType, QtMsgType) { return true; }
void Logger::log(QtMsgType, QString, QDateTime) {}
