/*
 * Counts user-perceived characters with Qt's grapheme boundary finder.
 */
#include "platform/Graphemes.h"

#include <QTextBoundaryFinder>

qsizetype graphemeCount(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // Each boundary after the start ends one cluster: "ab" gives 2.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}
