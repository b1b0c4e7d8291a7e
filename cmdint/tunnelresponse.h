#ifndef TUNNELRESPONSE_H
#define TUNNELRESPONSE_H

#include "tunnelioblock.h"

class tunnelResponse : public tunnelIOBlock
{
public:
    enum ResponseType : qint8 { Unknown = 0, Ok = 1, Failed = 2 };

    explicit tunnelResponse(ResponseType aType);
    QString getTypeString() override;

    // A Failed response whose ErrorInfo tells the client why.
    static tunnelResponse *failed(const QString &errorInfo);
};

#endif
