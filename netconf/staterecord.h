#ifndef STATERECORD_H
#define STATERECORD_H

#include <QList>
#include <QString>
#include <QStringList>

// What the service has added to the system outside its tunnel interfaces,
// kept in a file so that a run that is killed before it can take these back
// leaves the next run a list of them.
//
// The kernel removes a TUN interface, with its address and its own routes,
// when the process holding it ends; nothing else goes with it. So every change
// through another interface or another program's state is recorded BEFORE it
// is made, and forgotten once it has been taken back:
//
//     stateRecord &record = stateRecord::processRecord();
//     record.add({change});            // the file now lists it
//     ... run the tool ...
//     ... later, after removing it: record.forget({change});
//
// Every change rewrites the whole file under a temporary name and renames it
// over the old one, so a crash in the middle leaves the old or the new list,
// never a torn one. With nothing recorded the file does not exist.
class stateRecord
{
public:
    struct cChange
    {
        enum Kind {
            // ip route: destination via gateway through another interface, with metric
            Route,
            // resolvconf record of the interface `device`
            ResolverRecord,
            // NetworkManager connection `connection`
            Connection,
            // `route` ("<network>/<prefix> <gateway>") added to `connection`, the
            // connection of the interface `device`
            ConnectionRoute,
            // ip -6 route: unreachable destination with metric, shared by the
            // full tunnels (no owner)
            UnreachableRoute,
        };

        Kind kind = Route;
        // The tunnel interface the change was made for; empty for a change
        // that serves every tunnel.
        QString owner;
        QString destination;
        QString gateway;
        QString device;
        QString connection;
        QString route;
        unsigned short metric = 0;

        // Equal in everything but the metric: the removal commands name the
        // route without its metric.
        bool sameAs(const cChange &other) const;
        // For the log: "route 192.0.2.5/255.255.255.255 via 192.168.77.1 dev uplink0 metric 470".
        QString description() const;
    };

    explicit stateRecord(const QString &path);

    // The record of this process: /run/orbisclient/<executable file name>.state.
    static stateRecord &processRecord();
    static QString processRecordPath();

    QString path() const { return mPath; }
    const QList<cChange> &changes() const { return mChanges; }

    // Adds the changes and writes the file before returning. False, logged,
    // when the file cannot be written; the changes are kept in memory all the
    // same, and the next successful write carries them.
    bool add(const QList<cChange> &changes);
    // Forgets one recorded change per given change (compared with sameAs),
    // and writes the file.
    bool forget(const QList<cChange> &changes);

    enum ReadResult { Read, Missing, Unusable };
    // Reads what the file lists, without touching the changes in memory. An
    // unusable file (unreadable, or not a list of changes) gives nothing and
    // the reason; a single entry that is not a valid change is left out, its
    // reason added to `skipped`.
    ReadResult read(QList<cChange> &changes, QString &reason, QStringList &skipped) const;
    // Forgets every change and removes the file.
    bool clear();

private:
    bool write();

    QString mPath;
    QList<cChange> mChanges;
    // Set while writing fails, so that one episode is logged once.
    bool mWriteFailing = false;
};

#endif
