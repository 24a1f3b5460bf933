// Device data sources: GPIO, the router's status tool and GNSS data, and the point source tables.
#pragma once

#include "main/main.h"
