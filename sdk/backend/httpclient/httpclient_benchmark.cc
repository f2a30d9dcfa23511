#include "sdk/backend/httpclient/httpclient.h"
