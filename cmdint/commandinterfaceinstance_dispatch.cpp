#include "commandinterfaceinstance.h"
#include "tunnelcommand.h"
#include "tunnelresponse.h"

tunnelResponse *commandInterfaceInstance::processCommand(tunnelCommand *) { return new tunnelResponse(tunnelResponse::Failed); }
void commandInterfaceInstance::handleTunReadReady() {}
void commandInterfaceInstance::dispatch(tunnelIOBlock *) {}
