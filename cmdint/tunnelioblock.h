#ifndef TUNNELIOBLOCK_H
#define TUNNELIOBLOCK_H

#include <QByteArray>
#include <QDataStream>
#include <QMap>
#include <QString>
#include <QVariant>

// One message on the command interface: a command from the client, a response
// from the service, or an IP packet in either direction.
class tunnelIOBlock
{
public:
    enum IOBlockClass : qint8 { Command = 0, Response = 1, Packet = 2 };

    explicit tunnelIOBlock(IOBlockClass aClass);
    virtual ~tunnelIOBlock();

    virtual QString getTypeString();

    // Returns the value under key; an absent key is inserted as an invalid value.
    QVariant getParam(QString key);

    // Multi-line rendering of the whole message for the log.
    QString toString();

    qint8 mClass;
    qint8 mType = 0;
    QMap<QString, QVariant> mParameters;
};

// Appends the body of block (class, type, parameters in key order) to stream.
bool putIOBlockToDataStream(QDataStream &stream, tunnelIOBlock *block);

// Reads one body that fills the rest of stream; null for an unknown class or a
// body too short to hold class and type. Never allocates more than the body holds.
tunnelIOBlock *getIOBlockFromDataStream(QDataStream &stream);

// Classic hex and character listing, 16 bytes a line.
QString hexDump(QByteArray &data);

#endif
