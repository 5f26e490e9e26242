#pragma once

#include <QStringList>

// The selected folders (and files) that are not there now, an unplugged drive for one. The engine
// skips them with a warning and still reports success, so the cycle checks them itself.
QStringList missing_selections(const QStringList& inclusions);
