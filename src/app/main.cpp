#include "app/CommandLine.h"
#include "app/MainApp.h"

#ifdef POINTKEEPER_UNATTENDED
#include "ui/PromptRecorder.h"
#endif

int main(int argc, char *argv[])
{
    // --help and --version answer without a display.
    if (const auto exitCode = CommandLine::handleInfoOptions(argc, argv))
        return *exitCode;
    CMainApp app(argc, argv);
#ifdef POINTKEEPER_UNATTENDED
    // The test build answers every prompt with OK and writes what would have been shown
    // to the file named by POINTKEEPER_PROMPT_LOG, so that its tests can run it as a
    // process. The program itself has no such switch.
    PromptRecorder prompts;
    prompts.setLogFile(qEnvironmentVariable("POINTKEEPER_PROMPT_LOG"));
#endif
    return app.InitInstance();
}
