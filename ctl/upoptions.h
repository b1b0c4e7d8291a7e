#ifndef UPOPTIONS_H
#define UPOPTIONS_H

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The options of `orbis-tunctl up`, checked for their form and turned into
// the ConfigureTun request and the UDP peer. What the values mean together
// (an MTU in range, a gateway that fits) is the service's to judge: its
// Failed answer says what it did not accept.
class upOptions
{
public:
    // The options after "up"; false with errorString() when they are not usable.
    bool parse(const QStringList &arguments);

    bool isHelpRequested() const { return mHelpRequested; }
    QString errorString() const { return mError; }

    QVariantMap configureRequest() const { return mRequest; }
    QHostAddress peerAddress() const { return mPeerAddress; }
    quint16 peerPort() const { return mPeerPort; }

    // One line saying what the tunnel will be.
    QString summary() const;

    static QString helpText();

private:
    bool fail(const QString &reason);
    bool takeAddress(const QString &option, const QString &text, const QString &key);
    bool takeNetmask(const QString &text);
    bool takeNumber(const QString &option, const QString &text, quint32 maximum, const QString &key);
    bool takeRoutes(const QStringList &texts);
    bool takeList(const QString &option, const QStringList &texts, const QString &key, bool addresses);
    bool takePeer(const QString &text);

    bool mHelpRequested = false;
    QString mError;
    QVariantMap mRequest;
    QStringList mRouteTexts;
    QHostAddress mPeerAddress;
    quint16 mPeerPort = 0;
};

#endif
