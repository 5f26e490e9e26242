#pragma once

#include <QString>

#include <optional>
#include <utility>

// A value or the reason why there is none. Failures travel as values, never as exceptions.
template <typename T>
class Result
{
public:
    static Result ok(T value) { return Result(std::move(value), {}); }
    static Result fail(QString error) { return Result(std::nullopt, std::move(error)); }

    bool has_value() const { return m_value.has_value(); }
    explicit operator bool() const { return has_value(); }
    const T& value() const& { return *m_value; }
    T& value() & { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    const T& operator*() const& { return *m_value; }
    const T* operator->() const { return &*m_value; }
    const QString& error() const { return m_error; }

private:
    Result(std::optional<T> value, QString error) : m_value(std::move(value)), m_error(std::move(error)) {}
    std::optional<T> m_value;
    QString m_error;
};

// Success or the reason of a failure, for operations that return nothing else.
class Status
{
public:
    static Status ok() { return Status({}); }
    static Status fail(QString error) { return Status(error.isEmpty() ? QStringLiteral("failed") : error); }

    bool is_ok() const { return m_error.isEmpty(); }
    explicit operator bool() const { return is_ok(); }
    const QString& error() const { return m_error; }

private:
    explicit Status(QString error) : m_error(std::move(error)) {}
    QString m_error;
};
