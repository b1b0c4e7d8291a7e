#ifndef TUNIP_H
#define TUNIP_H

#include <QHostAddress>

// Address configuration of the tunnel interface; the netmask is kept in
// dotted form, not as a prefix length.
struct tunIP
{
    QHostAddress address;
    QHostAddress netmask;
    QHostAddress gateway;

    bool operator==(const tunIP &other) const
    {
        return address == other.address && netmask == other.netmask && gateway == other.gateway;
    }
    bool operator!=(const tunIP &other) const { return !(*this == other); }
};

#endif
