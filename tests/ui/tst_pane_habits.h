#pragma once

#include <QObject>

#include <memory>

struct BigList;

// The pane as keys, mouse, clipboard and accessibility tools use it: here; the mouse's habits:
// tst_pane_habits_mouse.cpp; its context menu and the colours it draws stand-ins in:
// tst_pane_menu.cpp; undoing the user's edits: tst_pane_undo.cpp.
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

    // tst_pane_menu.cpp
    void menuEntriesEnabled_data();
    void menuEntriesEnabled();
    void menuOpens_data();
    void menuOpens();
    void standInContrast_data();
    void standInContrast();
    void selectedStandInPainted_data();
    void selectedStandInPainted();

    // tst_pane_undo.cpp
    void undoRedo_data();
    void undoRedo();
    void receivedBlockEndsUndo_data();
    void receivedBlockEndsUndo();
    void historyBounded();

    // tst_pane_habits_mouse.cpp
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
