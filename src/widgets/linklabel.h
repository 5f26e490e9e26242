#pragma once

#include <QLabel>

// A label that holds one link (an <a href> in its text). To screen readers it is a link: the role
// "link", its words as its name, and a "jump" action (and "Press") that follows the link as a click
// does. The forms use it in place of QLabel for their links.
class LinkLabel : public QLabel
{
    Q_OBJECT
public:
    explicit LinkLabel(QWidget* parent = nullptr);
};
