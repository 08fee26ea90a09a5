#pragma once

#include <QObject>

#include <memory>

struct BigList;

// The pane as keys, mouse, clipboard and accessibility tools use it; the mouse's habits are in
// tst_pane_habits_mouse.cpp.
class tst_PaneHabits : public QObject {
    Q_OBJECT
public:
    tst_PaneHabits();
    ~tst_PaneHabits() override;

private slots:
    void initTestCase();
    void textQueries_data();
    void textQueries();
    void linesAreRowsAsPainted();
    void editsAreTold_data();
    void editsAreTold();
    void toolsEdit();
    void selectionOfferedLazily();
    void escapeClosesFindBar();
    void deletesWords_data();
    void deletesWords();
    void middleClickPastesSelection();

    void autoScrollsWhileSelecting_data();
    void autoScrollsWhileSelecting();
    void tripleClickSelectsLine_data();
    void tripleClickSelectsLine();
    void dragExtendsByUnit_data();
    void dragExtendsByUnit();
    void recordChangesUnderDrag();
    void clickInSelectionPlacesCaret_data();
    void clickInSelectionPlacesCaret();
    void dragCarriesSelection();
    void dropsText_data();
    void dropsText();
    void dropCaretShows();

private:
    std::unique_ptr<BigList> m_big;
};
