#include "caps/ws/ws.h"
