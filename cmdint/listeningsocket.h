#ifndef LISTENINGSOCKET_H
#define LISTENINGSOCKET_H

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A listening Unix-domain socket published under a fixed name in a directory
// every local user may write (/tmp), so that nobody else can take the name or
// see the socket with other access than intended:
//
// - the socket is bound in a fresh directory only root can enter, next to the
//   name, gets its group and mode there and listens before it is published;
// - rename() then puts it onto the name in one step, replacing a stale socket,
//   a file or a symlink (never following it);
// - a directory at the name is renamed aside first (never followed into,
//   never deleted), with a warning naming its owner.
//
// Closing removes the name only while it is still this socket.
class listeningSocket
{
public:
    listeningSocket() = default;
    ~listeningSocket();
    listeningSocket(const listeningSocket &) = delete;
    listeningSocket &operator=(const listeningSocket &) = delete;

    // Listens on path with the socket file owned by root and group (gid_t(-1):
    // root's own) and the given mode. On failure nothing is left behind,
    // errno() tells why and failure() which step failed.
    bool listen(const QString &path, gid_t group, mode_t mode);
    void close();

    bool isListening() const { return mDescriptor >= 0; }
    int descriptor() const { return mDescriptor; }
    int error() const { return mError; }
    QString failure() const { return mFailure; }

    // The next pending connection, non-blocking and closed on exec, or -1
    // with errno set (EAGAIN when nothing is pending).
    int accept();

private:
    bool fail(const char *step);
    bool bindPrivately(const QByteArray &socketPath, gid_t group, mode_t mode);
    bool publish(const QByteArray &socketPath);

    int mDescriptor = -1;
    QByteArray mPath;
    dev_t mDevice = 0;
    ino_t mInode = 0;
    int mError = 0;
    QString mFailure;
};

#endif
