// The data-upgrade steps: raise a database's data level (AboutConfig.version) once per
// database at start-up, each step's work stored together with its level.
#pragma once

// Runs the steps above the stored level. Called by the server window's start-up after
// the settings step, inside the start-up's exclusive transaction, which commits after
// it; a database without an AboutConfig record runs none.
void upgradeDatabase();
