#ifndef COMMANDINTERFACEACCEPTOR_H
#define COMMANDINTERFACEACCEPTOR_H

#include "listeningsocket.h"

#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <sys/types.h>

struct peerCredentials;

// Owns the local socket clients reach the service on, turns every accepted
// connection into a commandInterfaceInstance (its Qt child) and, once told to
// stop, reports stopped when the last connection is gone.
//
// No local user can take the listener down: a failed accept (out of
// descriptors, or anything else) pauses accepting briefly and never closes
// the socket, the connections one uid and all uids together may hold are
// capped well below the descriptor limit, and a listen that fails is tried
// again with growing pauses.
class commandInterfaceAcceptor : public QObject
{
    Q_OBJECT
public:
    static constexpr char kServerName[] = "/tmp/orbistuncmdint";

    // Connections held at once, in total and by one uid. The last
    // kMaxConnectionsPerUid places of the total are kept for root, so root
    // gets in however many other users are connected. With a small descriptor
    // limit the caps shrink so that connections (each may hold its socket and
    // a TUN device) take at most half of it.
    static constexpr int kMaxConnections = 256;
    static constexpr int kMaxConnectionsPerUid = 32;
    static constexpr int kAcceptPauseMs = 100;
    static constexpr int kFirstListenRetryMs = 250;
    static constexpr int kMaxListenRetryMs = 8000;
    // Refused connections are logged one by one up to this many per window;
    // beyond it they are counted and summed up when the window ends.
    static constexpr int kRefusalLinesPerWindow = 20;
    static constexpr int kRefusalWindowMs = 1000;

    explicit commandInterfaceAcceptor(QObject *parent);
    ~commandInterfaceAcceptor() override;

    // From the next listen on, only root and members of the group may connect
    // (socket file root:group, mode 0660); a group that does not exist leaves
    // only root (mode 0600). An empty name lets every local user connect.
    void restrictToGroup(const QString &groupName);
    bool startListening();

    int maxConnections() const { return mMaxConnections; }
    int maxConnectionsPerUid() const { return mMaxConnectionsPerUid; }

signals:
    void stopped();

public slots:
    void stop();
    void handleNewConnection();
    void instanceFinished();

private slots:
    void handleAcceptPauseOver();
    void handleListenRetry();
    void handleRefusalWindowEnd();

private:
    enum class access { everyone, group, rootOnly };

    bool listen();
    void pauseAccepting(int error);
    void takeUp(int descriptor);
    QString refusalOf(const peerCredentials &peer) const;
    void logRefusal(const peerCredentials &peer, const QString &reason);
    void release(uid_t uid);
    mode_t socketMode() const;

    listeningSocket mListener;
    QSocketNotifier *mNotifier = nullptr;
    bool mIsStopping = false;

    access mAccess = access::everyone;
    QString mGroupName;
    gid_t mGroup = gid_t(-1);

    int mMaxConnections;
    int mMaxConnectionsPerUid;
    int mConnectionCount = 0;
    QHash<uid_t, int> mConnectionsPerUid;

    QTimer mAcceptPauseTimer;
    bool mAcceptFailing = false;
    QTimer mListenRetryTimer;
    int mListenRetryMs = kFirstListenRetryMs;
    QTimer mRefusalWindow;
    int mRefusalsLogged = 0;
    int mRefusalsNotLogged = 0;
};

#endif
