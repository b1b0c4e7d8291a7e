#ifndef IPV4SUBNET_H
#define IPV4SUBNET_H

#include <QHostAddress>
#include <QString>

// An IPv4 network as address and prefix length, derived from an address and a
// dotted netmask the way QHostAddress::parseSubnet reads "<address>/<netmask>":
// the host bits are cleared, and a netmask that is not a contiguous run of
// leading one bits gives no valid subnet.
class ipv4Subnet
{
public:
    ipv4Subnet(const QHostAddress &address, const QHostAddress &netmask);

    bool isValid() const;
    QHostAddress address() const { return mAddress; }
    int prefixLength() const { return mPrefixLength; }
    // "<address>/<prefix length>", the form nmcli takes.
    QString toString() const;

    bool operator==(const ipv4Subnet &other) const
    {
        return mAddress == other.mAddress && mPrefixLength == other.mPrefixLength;
    }

    // True when a and b agree in every bit that mask has set, all taken as
    // 32-bit IPv4 numbers.
    static bool sameNetwork(const QHostAddress &a, const QHostAddress &b, const QHostAddress &mask);
    // "<address>/<netmask>", both dotted.
    static QString dottedText(const QHostAddress &address, const QHostAddress &netmask);

private:
    QHostAddress mAddress;
    int mPrefixLength = -1;
};

#endif
