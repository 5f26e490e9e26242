/*
 * Answers each setting from the environment when the variable is set, otherwise from the constant
 * built in. Nothing is cached, so a changed variable counts from the next call.
 */
#include "settings.h"

#include "buildsettings.h"

namespace {
QString setting(const char* env_name, const char* built_in)
{
    if (qEnvironmentVariableIsSet(env_name))
        return qEnvironmentVariable(env_name);
    return QString::fromUtf8(built_in);
}

QString without_trailing_slash(QString url)
{
    // Takes off every slash at the end, so callers can append "/login" without doubling it.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}
} // namespace

QString BASE_URL()
{
    return without_trailing_slash(setting("STOWVANE_BASE_URL", STOWVANE_BUILD_BASE_URL));
}

QString BASE_AUTH_URL()
{
    return without_trailing_slash(setting("STOWVANE_SERVICE_URL", STOWVANE_BUILD_SERVICE_URL));
}

QString app_token()
{
    return setting("STOWVANE_APP_TOKEN", STOWVANE_BUILD_APP_TOKEN);
}

QString error_dsn()
{
    return setting("STOWVANE_ERROR_DSN", STOWVANE_BUILD_ERROR_DSN).trimmed();
}

QString extra_ca_path()
{
    return setting("STOWVANE_EXTRA_CA", STOWVANE_BUILD_EXTRA_CA);
}

QString engine_ca_path()
{
    // The build flag also gates the override: when it is off, STOWVANE_EXTRA_CA does not reach the
    // engine.
    return STOWVANE_BUILD_ENGINE_EXTRA_CA ? extra_ca_path() : QString();
}

int http_timeout_ms()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("STOWVANE_HTTP_TIMEOUT_MS", &ok);
    // "abc", "0" and "-5" all give the built-in timeout.
    return ok && value > 0 ? value : STOWVANE_BUILD_HTTP_TIMEOUT_MS;
}
