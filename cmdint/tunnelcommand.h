/*
 * A command message from the client, built with block class Command, its mType holding one
 * CommandType value.
 */
#ifndef TUNNELCOMMAND_H
#define TUNNELCOMMAND_H

#include "tunnelioblock.h"

class tunnelCommand : public tunnelIOBlock
{
public:
    enum CommandType : qint8 {
        Unknown = 0,
        OpenTun = 1,
        CloseTun = 2,
        ConfigureTun = 3,
        DeconfigureTun = 4,
        GetConfigInfo = 5
    };

    explicit tunnelCommand(CommandType aType);
    QString getTypeString() override;
};

#endif
