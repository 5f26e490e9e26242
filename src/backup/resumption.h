#pragma once

#include "account/computer.h"
#include "engine/engineprocess.h"

#include <QtGlobal>

#include <optional>

// A backup the laptop's conditions ended (a low battery, the hour's upload limit) has stored whole
// data packs that no index lists yet: the engine writes its index only when a run ends. The next
// run would send their data again. Listing them first lets it reuse what is already stored.

// The size the engine fills a data pack to before it stores it (its default of 16 MiB).
inline constexpr qint64 ENGINE_PACK_BYTES = qint64(16) << 20;

// Whether the stopped run can have stored a whole pack: it must have read at least a pack's worth.
bool may_have_stored_packs(std::optional<qint64> bytes_done);

// Removes the ended engine's lock and adds the packs it stored to the index. Logged; a failure only
// means their data is sent again.
void keep_stored_packs(const Computer& computer, const StopRequested& stop);
