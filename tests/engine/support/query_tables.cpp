/*
 * Registers the four query-test record types declared in the header.
 */
#include "query_tables.h"

REGISTER_OWNED(QtOwner)
REGISTER_OWNED(QtItem)
REGISTER_OWNED(QtProgram)
REGISTER_OWNED(QtNumbered)
