// Server control: the program's entry, the main window with its five settings, and the
// starting and stopping of the server.
#pragma once

#include "window/Vcl.h"

class TForm1 : public TForm {
  public:
    TButton* StartServerButton;
    TGroupBox* GroupBox1;
    TLabel* Label1;
    TEdit* Edit1;
    TLabel* Label2;
    TEdit* Edit2;
    TGroupBox* GroupBox2;
    TLabel* Label3;
    TEdit* Edit3;
    TLabel* Label4;
    TEdit* Edit4;
    TButton* StopServerButton;
    TStatusBar* StatusBar1;
    TLabel* Label5;
    TEdit* Edit5;

    // Builds the window from its layout and sets the defaults of the settings.
    explicit TForm1(TComponent* Owner);
    // Takes the five settings from the window, then starts the server.
    void StartServerButtonClick(TObject* Sender);
    void StopServerButtonClick(TObject* Sender);
};

extern TForm1* Form1; // the one main window

// Opens the log, writes the start entry, starts the socket layer, runs OpenListener. A start
// while the server runs stops it first, exactly as Stop does, then starts afresh.
void StartServer(TForm1* Form);
// Creates, binds and listens on ListenSocket and starts the first connection thread, which
// holds the intake (AcceptThread).
void OpenListener(TForm1* Form);
// Closes every connection and the listening socket, ends the intake, closes the log.
void StopServer(TForm1* Form);

// The program's entry: creates the window, runs the event loop until it is closed, returns 0.
int ProgramEntry(int argc, char** argv);
