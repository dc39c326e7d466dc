#include "FixtureServer.h"
