// The headers that most files of the layers with windows include, and those that their generated
// forms include, precompiled once for those layers (src/CMakeLists.txt).
#pragma once

#include "precompiled-core.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QSystemTrayIcon>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
