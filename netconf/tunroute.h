#ifndef TUNROUTE_H
#define TUNROUTE_H

#include <QHostAddress>
#include <QString>

// One route to install. An empty device stands for the tunnel interface itself.
struct tunRoute
{
    QHostAddress network;
    QHostAddress netmask;
    QHostAddress gateway;
    QString device;
    // The metric a route through another interface went in with through ip,
    // so that its removal takes that route and no other; 0 where none was
    // named. Not part of what makes two routes the same.
    unsigned short metric = 0;

    bool isDefault() const
    {
        const QHostAddress any(QHostAddress::AnyIPv4);
        return network == any && netmask == any;
    }

    bool operator==(const tunRoute &other) const
    {
        return network == other.network && netmask == other.netmask
            && gateway == other.gateway && device == other.device;
    }
    bool operator!=(const tunRoute &other) const { return !(*this == other); }
};

#endif
