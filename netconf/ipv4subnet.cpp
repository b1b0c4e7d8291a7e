/*
 * Turns an address and dotted netmask into an address and prefix length by letting
 * QHostAddress::parseSubnet read their "<address>/<netmask>" text; static helpers build that text
 * and compare two addresses under a mask.
 */
#include "ipv4subnet.h"

#include <QPair>

ipv4Subnet::ipv4Subnet(const QHostAddress &address, const QHostAddress &netmask)
{
    const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(dottedText(address, netmask));
    mAddress = subnet.first;
    mPrefixLength = subnet.second;
}

bool ipv4Subnet::isValid() const
{
    // parseSubnet rejects a bad netmask with a null address and prefix -1, and both fail this
    // test.
    return !mAddress.isNull() && mPrefixLength >= 0 && mPrefixLength <= 32;
}

QString ipv4Subnet::toString() const
{
    return mAddress.toString() + QLatin1Char('/') + QString::number(mPrefixLength);
}

bool ipv4Subnet::sameNetwork(const QHostAddress &a, const QHostAddress &b, const QHostAddress &mask)
{
    const quint32 bits = mask.toIPv4Address();
    return (a.toIPv4Address() & bits) == (b.toIPv4Address() & bits);
}

QString ipv4Subnet::dottedText(const QHostAddress &address, const QHostAddress &netmask)
{
    return address.toString() + QLatin1Char('/') + netmask.toString();
}
