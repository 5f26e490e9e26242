#pragma once

#include <QString>

// Settings fixed when the program is built; each one can be overridden at run time by the
// environment variable of the same name (a set but empty variable overrides too).
QString BASE_URL();      // STOWVANE_BASE_URL: the product web site
QString BASE_AUTH_URL(); // STOWVANE_SERVICE_URL: the account service
QString app_token();     // STOWVANE_APP_TOKEN: sent with the sign-in request
QString error_dsn();     // STOWVANE_ERROR_DSN: the error-report collector, empty = off
QString extra_ca_path(); // STOWVANE_EXTRA_CA: a CA file trusted in addition to the system CAs
// The CA file the engine is told to trust for the storage: extra_ca_path() in test and demo builds,
// nothing in a release.
QString engine_ca_path();
int http_timeout_ms(); // STOWVANE_HTTP_TIMEOUT_MS: transfer timeout of one service request
