#include "tundevice.h"
#include "tunnelresponse.h"

tunnelResponse *tunDevice::applyRequest(const tunConfigRequest &) { return new tunnelResponse(tunnelResponse::Failed); }
tunnelResponse *tunDevice::deconfigure(bool) { return new tunnelResponse(tunnelResponse::Ok); }
