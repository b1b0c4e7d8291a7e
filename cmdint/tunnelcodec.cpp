#include "tunnelioblock.h"

bool putIOBlockToDataStream(QDataStream &, tunnelIOBlock *) { return true; }
tunnelIOBlock *getIOBlockFromDataStream(QDataStream &) { return nullptr; }
