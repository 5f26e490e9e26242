#include "resumption.h"

#include "engine/operations.h"
#include "foundation/logger.h"

bool may_have_stored_packs(std::optional<qint64> bytes_done)
{
    return bytes_done.value_or(0) >= ENGINE_PACK_BYTES;
}

void keep_stored_packs(const Computer& computer, const StopRequested& stop)
{
    Logger& logger = get_logger();
    // The ended engine could not remove its own lock, and the index is rebuilt under an exclusive one.
    unlock_repo(computer, stop);
    const FinishedProcess rebuilt = run_repair_index(computer, stop);
    if (rebuilt.succeeded())
        logger.info("The data the stopped backup stored is kept for the next one.");
    else if (!rebuilt.stopped)
        logger.error(QStringLiteral("The data the stopped backup stored could not be listed (%1); it is sent "
                                    "again: %2")
                         .arg(rebuilt.describe(), QString::fromUtf8(rebuilt.errors).trimmed().left(2000)));
}
