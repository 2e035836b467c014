// What the application sees: the kernel's interface and the board's.

#ifndef TORVANEX_INCLUDES_H
#define TORVANEX_INCLUDES_H

#include "torvanex.h"

#include "bsp.h"

#endif  // TORVANEX_INCLUDES_H
