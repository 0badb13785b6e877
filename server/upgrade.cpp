#include "server/upgrade.h"

// No step above the level this server writes exists yet: a database is already at the
// current level, so there is nothing to do.
void upgradeDatabase() {}
