/*
 * A packet message built with block class Packet, its mType holding one PacketType value.
 */
#ifndef TUNNELPACKET_H
#define TUNNELPACKET_H

#include "tunnelioblock.h"

class tunnelPacket : public tunnelIOBlock
{
public:
    enum PacketType : qint8 { Unknown = 0, NetPacket = 1 };

    explicit tunnelPacket(PacketType aType);
    QString getTypeString() override;
};

#endif
