#pragma once

#include <QMainWindow>
#include <QTimer>

// A minimal control panel: shows the status files and writes the heartbeat every second, so the
// single-instance rule works while the real control panel is being built.
class PlaceholderWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit PlaceholderWindow(QWidget* parent = nullptr);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void tick();
    QTimer m_timer;
};
