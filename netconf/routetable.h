#ifndef ROUTETABLE_H
#define ROUTETABLE_H

#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>

// Read-only snapshot of the kernel's IPv4 routing table as /proc/net/route shows it.
class routeTable
{
public:
    struct cRoute
    {
        QHostAddress network;
        QHostAddress netmask;
        QHostAddress gateway;
        QString device;
        quint32 metric = 0;
        bool local = false;
    };

    // Loads /proc/net/route.
    routeTable();
    // Parses the given text in the /proc/net/route format instead of the live file.
    explicit routeTable(const QByteArray &text);
    ~routeTable();

    bool load();

    // Gateway and interface through which address was reached; a null
    // address and an empty name when no route with a gateway is chosen.
    QPair<QHostAddress, QString> getExceptionGatewayForAddress(QHostAddress address) const;

    const QList<cRoute> &routes() const { return mRouteList; }

private:
    void parse(QIODevice &input);
    static bool parseLine(const QByteArray &line, cRoute &route);
    void logDump() const;

    QList<cRoute> mRouteList;
};

#endif
