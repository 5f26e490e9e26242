#pragma once

#include "account/computer.h"
#include "foundation/http.h"
#include "foundation/jsonwriter.h"

#include <QJsonObject>
#include <QString>
#include <QVariant>

#include <optional>

// The service client: one blocking call per request, run on the caller's thread. Nothing is
// cached; the access token and the computer id are read from the configuration at every call.

QString BASE_API_URL();

// Why a service call gave nothing usable: no reply (`failure`), or the reply's HTTP status.
struct ServiceFailure
{
    HttpFailure failure = HttpFailure::None;
    int status = 0;
};

// Sign-in. The parsed reply, or nothing (rejected, unreachable, or a reply that is not JSON); `why`
// then tells a refused password (a 4xx status) from a service that could not be asked.
std::optional<QJsonObject> login(const QString& username, const QString& password,
                                 ServiceFailure* why = nullptr);

struct ComputerCreation
{
    std::optional<Computer> computer;
    // "ok", or what went wrong: the service's reply text, or a connection or reply failure.
    QString message;
    // The service's HTTP status when it refused; 0 otherwise.
    int status = 0;
};
ComputerCreation create_new_computer(const QString& username, const QString& password, const QString& name,
                                     const QString& operating_system);

// The user name and password are accepted for the callers' convenience and not sent.
bool update_computer(const QString& username, const QString& password, const QVariant& computer_id,
                     const OrderedJson& fields);

// One computer record. `connected` is false when no reply came at all, which callers handle apart
// from an HTTP status (404: the computer no longer exists).
struct ComputerFetch
{
    bool connected = false;
    int status = 0;
    std::optional<Computer> computer;
    QString error;
    HttpFailure failure = HttpFailure::None;
};
ComputerFetch get_computer(const QVariant& computer_id);
// The records this process fetched, kept in memory only (they hold the storage's keys), so that a
// restore can still reach the storage while the service is down.
void remember_computer(const Computer& computer);
std::optional<Computer> remembered_computer(const QVariant& computer_id);
// Whether the fetch failed for an outage (no reply, or a 5xx): not a computer the service says is
// gone, nor a refused sign-in.
bool service_outage(const ComputerFetch& fetched);
// The record the engine is run with: the one fetched, or during an outage the one fetched earlier
// in this process.
std::optional<Computer> computer_for_engine(const ComputerFetch& fetched, const QVariant& computer_id);

std::optional<QList<Computer>> get_computers();
std::optional<SpaceUsage> get_space_usage(ServiceFailure* why = nullptr);
bool run_maintenance();

// The suffix drawn when a computer's name is taken: 10 letters and digits.
QString random_name_suffix();
