#include "server/window/clearing.h"

// The clearing of trading data comes with its own change; until then the action does
// nothing, which deletes nothing.
void clearTradingData(QWidget*) {}
