#include "tundevice.h"
#include "tunnelresponse.h"

tunnelResponse *tunDevice::configure(tunnelCommand *) { return new tunnelResponse(tunnelResponse::Failed); }
