#include "localdb/localdb.h"
