// The module's one extension object, built when vexu.so is loaded and destroyed when
// it is unloaded.
#include "registry/gateway_extension.h"

CGatewayExtension theGatewayExtension;
