#include "datalink/datalink.h"
