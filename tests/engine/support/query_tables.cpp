#include "query_tables.h"

LOCAL_TABLE(QtOwner)
LOCAL_TABLE(QtItem)
LOCAL_TABLE(QtProgram)
LOCAL_TABLE(QtNumbered)
