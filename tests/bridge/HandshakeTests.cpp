#include "BridgeProcess.h"
