/*
 * Checks this computer's backup on a worker thread and reports the outcome through `verified`,
 * emitted once on each path through run. The password, the computer record and the verification
 * come in that order, and the first step that fails ends the run with its own message.
 */
#include "verifythread.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/verifier.h"
#include "foundation/config.h"

void VerifyThread::run()
{
    if (!get_password_from_keyring()) {
        emit verified(false, QStringLiteral("The password could not be read from the keyring."));
        return;
    }
    const std::optional<Computer> computer =
        get_computer(config().value(QStringLiteral("meta"), QStringLiteral("computer_id"))).computer;
    if (!computer) {
        emit verified(false, QStringLiteral("The computer record could not be fetched."));
        return;
    }
    // The callback lets the verifier ask whether requestInterruption was called on this thread.
    const VerificationResult result = Verifier(*computer, [this] {
                                          return isInterruptionRequested();
                                      }).run(QString(), DueChecks{true, true});
    // Tested before the failure kind, so that a check that never ran cannot be reported as passed.
    if (!result.ran) {
        emit verified(false, QStringLiteral("Nothing could be verified; the log says why."));
        return;
    }
    if (result.failure != FailureKind::None) {
        emit verified(false,
                      QStringLiteral("Verification failed: %1").arg(plain_error(result.failure).sentence()));
        return;
    }
    emit verified(true,
                  QStringLiteral("%1 files read back and compared%2.")
                      .arg(result.files_compared)
                      .arg(result.storage_checked ? QStringLiteral("; the next part of the stored data read")
                                                  : QString()));
}
