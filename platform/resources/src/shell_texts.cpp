// The messages of the command-line utility, by string-table identifier.
#include "platform/resources/string_table.h"

namespace platform::resources {
namespace {

// clang-format off
constexpr Entry kShellTexts[] = {
    {101, L"Invalid syntax"},
    {102, L"Unknown command"},
    {103, L"Unknown scan area"},
    {104, L"Unknown option"},
    {105, L"Invalid option value"},
    {106, L"Invalid command-line argument"},
    {107, L"Closing double quotes missing"},
    {108,
     L"Velmor Anti-Virus 8.0 for Linux File Servers\n"
     L"Command Line Shell [Version: %s ]\n"
     L"Copyright (C) VelmorLab. All rights reserved."},
    {109,
     L"NORVACLI [ SCAN | SCANCRITICAL | UPDATE | ROLLBACK | RTP | START | STOP | TASK | TRACE | DUMP |  IMPORT | EXPORT | HELP ]\n"
     L"\n"
     L"SCAN\n"
     L"Scans specified objects for threats and cures infected objects.\n"
     L"\n"
     L"SCANCRITICAL\n"
     L"Scans the whole system for threats and cures infected objects.\n"
     L"\n"
     L"UPDATE\n"
     L"Updates anti-virus bases.\n"
     L"\n"
     L"ROLLBACK\n"
     L"Rollbacks results of the last anti-virus bases update performed and restores previous version of anti-virus bases.\n"
     L"\n"
     L"RTP\n"
     L"Manages real-time protection tasks.\n"
     L"\n"
     L"START\n"
     L"Starts Velmor Anti-Virus.\n"
     L"\n"
     L"STOP            \n"
     L"Stops Velmor Anti-Virus.\n"
     L"\n"
     L"TASK    \n"
     L"Provides simple interface for managing user- and application-defined tasks.\n"
     L"\n"
     L"TRACE   \n"
     L"Starts/stops writing trace information.\n"
     L"\n"
     L"DUMP\n"
     L"Gets dump of own processes.\n"
     L"\n"
     L"IMPORT\n"
     L"Import application settings from specified file.\n"
     L"\n"
     L"EXPORT\n"
     L"Export application settings to specified file.\n"
     L"\n"
     L"\n"
     L"To view a command syntax use:\n"
     L"NORVACLI HELP command\n"
     L"NORVACLI command /?\n"
     L"\n"
     L"Examples:\n"
     L"NORVACLI HELP SCAN\n"
     L"NORVACLI SCAN /?\n"
     L"\n"
     L"To view this help use:\n"
     L"NORVACLI [ HELP | /? ]\n"},
    {110,
     L"NORVACLI START\n"
     L"\n"
     L"Starts Velmor Anti-Virus.\n"
     L"\n"
     L"Examples:\n"
     L"NORVACLI START\n"},
    {111,
     L"NORVACLI STOP\n"
     L"Stops Velmor Anti-Virus.\n"
     L"\n"
     L"Examples:\n"
     L"NORVACLI STOP\n"},
    {112,
     L"NORVACLI SCAN <scan areas> [/MEMORY|/SHARED|/STARTUP|/REMDRIVES|/FIXDRIVES|/MYCOMP] [/L:<file name>][/F<A|C|E>][/AI:<DISINFECT|DISINFDEL|DELETE|REPORT|AUTO>] [/AS:< QUARANTINE|DELETE|REPORT|AUTO>] [/DISINFECT|/DELETE] [/E:<ABMSPO>] [/EM:<”masks”>] [/ES:<size>] [/ET:<seconds>] [/NOVETCH][/NOLARCH][/W:<report file>] [/ALIAS:<alias name>]\n"
     L"\n"
     L"Objects to scan:\n"
     L"\n"
     L"scan areas\n"
     L"[files] [directories] [PREDEFINED]\n"
     L"Specifies a list of one or more files, directories,\n"
     L"network paths  or predefined objects (PREDEFINED)\n"
     L"delimited by spaces.\n"
     L"\n"
     L"Note:\n"
     L"- If the name of object contains space character\n"
     L"itself, it must be enclosed in quotes.\n"
     L"- If a directory is specified, all files and subfolders\n"
     L"within the directory will be scanned.\n"
     L"- Wildcards may be used to scan multiple files.\n"
     L"\n"
     L"[PREDEFINED]\n"
     L"[/MEMORY]\n"
     L"Scan objects in memory.\n"
     L"[/SHARED]\n"
     L"Scan opened shared folders.\n"
     L"[/STARTUP]\n"
     L"Scan startup files.\n"
     L"[/REMDRIVES]\n"
     L"Scan all removable drives.\n"
     L"[/FIXDRIVES]\n"
     L"Scan all fixed drives.\n"
     L"[/MYCOMP]\n"
     L"Scan the whole system.\n"
     L"\n"
     L"/L:<file name>          Specifies a file containing list of objects\n"
     L"to be scanned separated by line breaks, including\n"
     L"PREDEFINED objects.\n"
     L"\n"
     L"\n"
     L"Types of files to be scanned:\n"
     L"/FA                     Scan all files.\n"
     L"/FC                     Scan only infect able files by contents.\n"
     L"/FE                     Scan only infect able files by extension.\n"
     L"\n"
     L"Action to be performed on infected objects:\n"
     L"\n"
     L"/AI:\n"
     L"DISINFECT               Disinfect, skip if disinfection fails.\n"
     L"DISINFDEL               Disinfect, delete if disinfection fails.\n"
     L"DELETE                  Delete.\n"
     L"REPORT                  Report only.\n"
     L"AUTO                    Perform recommended action.\n"
     L"\n"
     L"Note: If action is omitted no action will be\n"
     L"performed except writing to report.\n"
     L"\n"
     L"/DISINFECT or           Deprecated parameters for compatibility with\n"
     L"/DELETE                 previous versions. You can use these\n"
     L"parameters instead of /AI: and /AS: keys to\n"
     L"specify action to be performed on infected\n"
     L"objects. However all suspicious and warning\n"
     L"objects will be skipped.\n"
     L"\n"
     L"\n"
     L"Action to be performed on suspicious and warning objects:\n"
     L"\n"
     L"/AS:\n"
     L"QUARANTINE              Quarantine.\n"
     L"DELETE                  Delete.\n"
     L"REPORT                  Report only.\n"
     L"AUTO                    Perform recommended action.\n"
     L"\n"
     L"Note: If action is omitted no action will be\n"
     L"performed except writing to report.\n"
     L"\n"
     L"Objects to be exclude from scan:\n"
     L"\n"
     L"/E:ABMSPO              Exclude form scan objects by type.\n"
     L"A – exclude archives (scan SFX archives only)\n"
     L"B – exclude mail bases\n"
     L"M – exclude plain mail\n"
     L"S – exclude archives and SFX archives\n"
     L"P – exclude packed objects\n"
     L"O – exclude Embedded OLE\n"
     L"\n"
     L"/EM:<”masks”>          Exclude from scan specified object or\n"
     L"multiple objects by mask. Ex. EM:”*.txt;*.png;\n"
     L"/srv/videos/*.avi” .\n"
     L"/ET:<seconds>          Skip objects that are scanned for longer that\n"
     L"the time specified in the <seconds> parameter.\n"
     L"\n"
     L"/ES:<size>             Skip objects which size (in MB) exceeds the\n"
     L"value specified in the <size> parameter.\n"
     L"\n"
     L"Additional parameters:\n"
     L"/NOVETCH            Don’t use Vetch(TM) technology.\n"
     L"/NOLARCH              Don’t use Larch(TM) technology.\n"
     L"/ALIAS:<alias name>    Assigns an alias to scan task.\n"
     L"\n"
     L"Write events to report:\n"
     L"\n"
     L"/W:<report file>       Write only important (critical) events to\n"
     L"specified report file.\n"
     L"\n"
     L"\n"
     L"Examples:\n"
     L"\n"
     L"NORVACLI SCAN Folder56  /srv/Folder1/Folder2/Folder3/ /home/Folder1/ /home/Folder2/003.exe “/mnt/another server/Shared/” /media/123/*.fgb /SHARED /AI:DISINFDEL /AS:QUARANTINE /FA /E:ABM /EM:”*.xtx;*.fff;*.ggg;*.bbb;*.info” /NOVETCH /NOLARCH /W:log.log\n"
     L"NORVACLI SCAN /L:scan_objects.lst /W:log.log\n"},
    {113,
     L"NORVACLI SCANCRITICAL [/W:report_file]\n"
     L"\n"
     L"Write events to report:\n"
     L"\n"
     L"/W:<report file>\n"
     L"Write events to specified report file.\n"
     L"\n"
     L"Examples:\n"
     L"\n"
     L"NORVACLI SCANCRITICAL /W:scancritical.log\n"},
    {114,
     L"NORVACLI TASK [task alias </START | /STOP | /PAUSE | /RESUME | /STATE |/STATISTICS>]\n"
     L"\n"
     L"Without parameters:\n"
     L"Lists all available tasks with their unique tasks aliases and states.\n"
     L"\n"
     L"Parameters:\n"
     L"\n"
     L"/START\n"
     L"Starts task with specified task alias.\n"
     L"\n"
     L"/STOP\n"
     L"Stops task with specified task alias.\n"
     L"\n"
     L"/PAUSE\n"
     L"Suspends task with specified task alias.\n"
     L"\n"
     L"/RESUME\n"
     L"Resumes task with specified task alias.\n"
     L"\n"
     L"\n"
     L"/STATE\n"
     L"Gets current task state of specified task.\n"
     L"\n"
     L"/STATISTICS\n"
     L"Gets current statistics of specified task.\n"
     L"\n"
     L"Examples:\n"
     L"\n"
     L"NORVACLI TASK\n"
     L"NORVACLI TASK on-access /START\n"
     L"NORVACLI TASK user-task_1 /STOP\n"
     L"NORVACLI TASK scan-critical /STATE\n"},
    {115,
     L"NORVACLI RTP </START|/STOP>\n"
     L"\n"
     L"/START\n"
     L"Starts all real-time protection tasks\n"
     L"\n"
     L"/STOP\n"
     L"Stops all real-time protection tasks\n"},
    {116,
     L"NORVACLI UPDATE <update sources | /CV | /VR> [/USEVR] [/PROXY:<addr>:<port>] [/AUTHTYPE:<0-2>] [/PROXYUSER:<user name>] [/PROXYPWD:<password>] [/NOPROXYFORVR] [/NOPROXYFORCUSTOM] [/USEPROXYFORLOCAL] [/NOFTPPASSIVE] [/TIMEOUT:<sec>] [/REG:<>] [/W:<report_file>] [/ALIAS:<alias name>]\n"
     L"\n"
     L"\n"
     L"<update sources>\n"
     L"User-defined updates sources - an FTP server, an HTTP server or a network folder where updates are downloaded from. You can specify several update sources.\n"
     L"\n"
     L"Note:\n"
     L"- If the name of update source contains space character itself, it must be enclosed in quotes.\n"
     L"\n"
     L"/CV\n"
     L"Use Velmor Convoy Server as updates source.\n"
     L"\n"
     L"/VR\n"
     L"Use Velmor Lab updates servers as updates source.\n"
     L"\n"
     L"[/USEVR]\n"
     L"Use Velmor Lab updates servers if specified updates sources of Velmor Convoy Server are unavailable.\n"
     L"\n"
     L"Proxy settings.\n"
     L"\n"
     L"/PROXY:<addr>:<port>\n"
     L"Address and port of proxy server. If omitted automatic proxy settings detection is used.\n"
     L"\n"
     L"/AUTHTYPE:<0-2>\n"
     L"Preferred authentication type for proxy server. If omitted no authentication is required.\n"
     L"0- NTLM\n"
     L"1- NTLM c user/password\n"
     L"2- Basic(plain)\n"
     L"\n"
     L"/PROXYUSER:<user name>\n"
     L"User name for authentication on proxy server. Used when /AUTHTYPE:1 or /AUTHTYPE:2 specified.\n"
     L"\n"
     L"/PROXYPWD:<password>\n"
     L"Password for authentication on proxy server. Used when /AUTHTYPE:1 or /AUTHTYPE:2 specified.\n"
     L"\n"
     L"/NOPROXYFORVR\n"
     L"Bypass proxy server for Velmor Lab updates servers.\n"
     L"\n"
     L"/NOPROXYFORCUSTOM\n"
     L"Bypass proxy server for specified user-defined updates sources.\n"
     L"\n"
     L"[/USEPROXYFORLOCAL]\n"
     L"Use proxy server settings for local addresses.\n"
     L"\n"
     L"Common connection settings.\n"
     L"\n"
     L"/NOFTPPASSIVE\n"
     L"Use active FTP mode instead of passive mode.\n"
     L"\n"
     L"/TIMEOUT:<sec>\n"
     L"Connection timeout.\n"
     L"\n"
     L"/REG:<iso3166 code>\n"
     L"Preferred country symbolic code according to ISO3166 standard. If omitted auto detection of location is used.\n"
     L"\n"
     L"Write events to report.\n"
     L"\n"
     L"/W:<report file>\n"
     L"Write events to specified report file.\n"
     L"\n"
     L"Additional parameters.\n"
     L"/ALIAS:<alias name>     Assigns an alias to update task.\n"
     L"\n"
     L"Examples:\n"
     L"\n"
     L"NORVACLI UPDATE /mnt/fileserver/updates ftp://updates.example.com/bases /USEVR /PROXY:proxy.example.com:8080 /AUTHTYPE:2 /PROXYUSER:updater /PROXYPWD:password /TIMEOUT:100 /REG:de /W:update.log\n"
     L"\n"
     L"NORVACLI UPDATE /mnt/fileserver/updates ftp://updates.example.com/bases /USEVR /PROXY:proxy.example.com:8080 /AUTHTYPE:2 /PROXYUSER:updater /PROXYPWD:password /NOPROXYFORCUSTOM\n"
     L"\n"
     L"NORVACLI UPDATE /CV /USEVR /NOPROXYFORVR\n"
     L"\n"
     L"NORVACLI UPDATE /VR /W:\"/var/log/norvareports/daily update.log\"\n"
     L"\n"
     L"NORVACLI UPDATE /CV /USEVR /TIMEOUT:100 /W:\"/var/log/norvareports/daily update.log\"\n"
     L"\n"},
    {117,
     L"NORVACLI ROLLBACK\n"
     L"\n"
     L"Without parameters:\n"
     L"Rollbacks results of the last anti-virus bases update performed and restores previous version of anti-virus bases.\n"},
    {118,
     L"NORVACLI IMPORT <filename>\n"
     L"\n"
     L"Imports product settings from the file specified.\n"
     L"\n"
     L"<filename>\n"
     L"Specifies file name from which product settings must be imported."},
    {119,
     L"NORVACLI EXPORT <filename>\n"
     L"\n"
     L"Exports product settings to the file specified.\n"
     L"\n"
     L"<filename>\n"
     L"Specifies file name to which exporting settings must be saved."},
    {120,
     L"NORVACLI FBRESET\n"
     L"\n"
     L"Without parameters:\n"
     L"Resets the file-system filter of real-time protection.\n"
     L"\n"
     L"Examples:\n"
     L"NORVACLI FBRESET\n"},
    {121,
     L"NORVACLI TRACE </ON /F:<folder for trace files>[/S:<trace size file in Mb>] [/LVL:debug|info|warning|error|critical] | /OFF >\n"
     L"\n"
     L"/ON\n"
     L"Turns on writing trace information.\n"
     L"\n"
     L"/F:<folder for trace files>\n"
     L"Folders for trace files.\n"
     L"\n"
     L"Note: if specified folder isn’t found writing trace information will be unavailable. Don’t use network drives as a folder for trace files. If the folder name contains space character itself, it must be enclosed in quotes.\n"
     L"\n"
     L"/S:<trace size file in Mb>\n"
     L"Maximum size of single trace file. When reached new trace file with another name will be created.\n"
     L"\n"
     L"/LVL:<debug | info | warning | error | critical>\n"
     L"Detail level. Debug is maximum details and biggest trace file size. Critical is a minimum details and smallest trace file size.\n"
     L"\n"
     L"/OFF\n"
     L"Turns off writing trace information.\n"
     L"\n"
     L"Examples:\n"
     L"NORVACLI TRACE /ON /F:\"/var/tmp/Trace Folder\"\n"
     L"NORVACLI TRACE /ON /F:\"/var/tmp/Trace Folder\" /LVL:info\n"
     L"NORVACLI TRACE /OFF\n"},
    {122,
     L"NORVACLI DUMP </ON /F:<folder for dumps> | </SNAPSHOT /F:<folder for dump /P:<pid> > | /OFF >\n"
     L"\n"
     L"/ON\n"
     L"Turns on automatic creation of crash dumps.\n"
     L"\n"
     L"/F:<folder for dumps>\n"
     L"Folder for crash dumps files. If the folder name contains space character\n"
     L"itself, it must be enclosed in quotes.\n"
     L"\n"
     L"/SNAPSHOT\n"
     L"Gets dump of specified process and saves it to specified by /F: parameter folder.\n"
     L"\n"
     L"/P:<pid>\n"
     L"Identifier of the process to get a dump for.\n"
     L"\n"
     L"/OFF\n"
     L"Turns off automatic creation of crash dumps.\n"
     L"\n"
     L"Examples:\n"
     L"NORVACLI DUMP /ON /F:\"/var/tmp/Dumps and others\"\n"
     L"NORVACLI DUMP /SNAPSHOT /F:\"/var/tmp/Dumps and others\" /P:1234\n"
     L"NORVACLI DUMP /OFF\n"},
    {123, L"Parameter %s is given more than once"},
    {124, L"Access denied"},
    {125, L"Unexpected error"},
    {126, L"Service does not exist"},
    {127, L"Service already running"},
    {128, L"Service cannot stop"},
    {129, L"Velmor Anti-Virus is already running."},
    {130, L"Starting Velmor Anti-Virus..."},
    {131, L"Stopping Velmor Anti-Virus..."},
    {132, L"Velmor Anti-Virus started successfully."},
    {133, L"Velmor Anti-Virus start failed."},
    {134, L"Velmor Anti-Virus stop failed."},
    {135, L"Velmor Anti-Virus is not running."},
    {136, L"Velmor Anti-Virus stopped successfully."},
    {137, L"%ls: task is already running."},
    {138, L"%ls: task is starting..."},
    {139, L"%ls: task is stopping..."},
    {140, L"%ls: task is running"},
    {141, L"%ls: task is stopped"},
    {142, L"%ls: task is not running"},
    {143, L"ERROR! %ls: task failed"},
    {144, L"Scan objects"},
    {145, L"%ls progress %d%%"},
    {146, L"%ls process cancelled"},
    {147, L"%ls process completed"},
    {148, L"%ls started at: %ls"},
    {149, L"%ls finished at: %ls"},
    {150, L"%ls statistics:"},
    {151, L"Detected threats: %d"},
    {152, L"Detected infected objects: %d"},
    {153, L"Detected suspicious objects: %d"},
    {154, L"Not disinfected objects: %d"},
    {155, L"Not quarantined objects: %d"},
    {156, L"Not deleted objects: %d"},
    {157, L"Not processed objects: %d"},
    {158, L"Not backed up objects: %d"},
    {159, L"Processing errors: %d"},
    {160, L"Disinfected objects: %d"},
    {161, L"Quarantined objects: %d"},
    {162, L"Backed up objects: %d"},
    {163, L"Deleted objects: %d"},
    {164, L"Password protected objects: %d"},
    {165, L"Encrypted objects: %d"},
    {166, L"Corrupted objects: %d"},
    {167, L"Processed objects: %d"},
    {168, L"Velmor Anti-Virus disabled"},
    {169, L"velmor Anti-Virus logon failed"},
    {170, L"ERROR! %ls: task not found"},
    {171, L"%ls: task is already paused"},
    {172, L"%ls: task is pausing"},
    {173, L"%ls: task paused"},
    {174, L"%ls: task is resuming"},
    {175, L"%ls estimated completion time: %ls"},
    {176, L"Required parameter is missing"},
    {177, L"Undiagnosable error in the command-line syntax"},
    {178, L"No object to scan is given"},
    {179, L"Blocked scripts: %d"},
    {180, L"Downloaded bytes: %d"},
    {181, L"ALIAS"},
    {182, L"CATEGORY"},
    {183, L"STATE"},
    {184, L"NAME"},
    {185, L"Task unique pseudonim"},
    {186, L"Task category"},
    {187, L"Task state"},
    {188, L"Task name"},
    {189, L"System"},
    {190, L"User"},
    {191, L"Group"},
    {192, L"Unknown"},
    {193, L"Unknown"},
    {194, L"Prepared to start"},
    {195, L"Starting"},
    {196, L"Running"},
    {197, L"Stopping"},
    {198, L"Stopped"},
    {199, L"Suspending"},
    {200, L"Suspended"},
    {201, L"Resuming"},
    {202, L"Reloading"},
    {203, L"Failed"},
    {204, L"Completed"},
    {205, L"Disposed"},
    {206, L"Recovering"},
    {210, L"on-access"},
    {211, L"script-checker"},
    {213, L"scan-quarantine"},
    {214, L"update-bases"},
    {215, L"update-app"},
    {216, L"ERROR! Import product settings from %ls failed."},
    {217, L"updates-distribution"},
    {218, L"ERROR! Export product settings to %ls failed."},
    {219, L"scan-at-start"},
    {220, L"Product settings have been successfully exported to the %ls."},
    {221, L"Writing trace information is already OFF."},
    {222, L"Writing trace information is ON."},
    {223, L"Automatic creation of crash dumps is ON."},
    {224, L"Automatic creation of crash dumps is OFF."},
    {225, L"Automatic creation of crash dumps is already OFF."},
    {247, L"Specified folder doesn’t exists."},
    {248, L"Specified process doesn’t exists."},
    {250, L"Incompatible update sources are given"},
    {252, L"%ls process failed"},
    {253, L"updates-rollback"},
    {254, L"A warnings occurred while importing!"},
    {255, L"Service unavailable"},
    {256, L"Invalid operation"},
    {257, L"Object not found"},
    {258, L"Service doesnt exists"},
    {259, L"Update data not found"},
    {260, L"No backup copy"},
    {261, L"Backup copy corrupted"},
    {262, L"Unable to connect to update sources"},
    {263, L"Proxy authentication failed"},
    {264, L"Convoy connection error"},
    {265, L"Update source authentication failed"},
    {266, L"Importing data is missing or corrupted"},
    {267, L"Settings are not compatible with product"},
    {268, L"Unable to create file"},
    {269, L"A warning accured while exporting!"},
    {270, L"scan-integrity"},
    {271, L"Product settings have been successfully imported from the %ls."},
    {275, L"ERROR! Automatic creation of crash dumps is failed."},
    {276, L"ERROR! Writing trace information failed."},
    {277, L"ERROR! %ls: task starting failed."},
    {278, L"Task operation error"},
    {279, L"ERROR! %ls: task stopping failed"},
    {280, L"ERROR! %ls: task pausing failed"},
    {281, L"ERROR! %ls: task resuming failed"},
    {282, L"ERROR! Creation memory dump is failed."},
    {283, L"Creating memory dump..."},
    {284, L"Memory dump is created successfully."},
    {285, L"web-traffic-monitor"},
    {286, L"Detected phishing resources: %d"},
    {287, L"Blocked traffic threats: %d"},
    {288, L"Processed resources: %d"},
    {289, L"mail-traffic-monitor"},
    {290, L"Writing trace information is OFF."},
    {291, L"Resetting..."},
    {292, L"Reset completed successfully."},
    {293, L"ERROR! Reset is failed."},
    {294, L"Task not found."},
    {295, L"ERROR! %ls: getting task state failed."},
    {296, L"ERROR! %ls: getting task statistics failed."},
    {297, L"Cannot create report file."},
    {298, L"Bases are corrupted."},
    {390, L"ERROR! The report file could not be written in full."},
    {391, L"The task has no scan area: give it one in its settings (EXPORT, add an area, IMPORT) and start it again."},
    {392, L"Update data is older than the bases in use"},
    {393, L"FTP update sources are not supported"},
    {394, L"ERROR! %ls: the service could not write the task's report."},
    {395, L"The update index is undated, and the bases in use came with a dated one"},
    {396, L"Script checking needs the script-check dispatcher norvascd, which does not run: start norvascd, then "
          L"start the task again."},
    {397, L"%ls statistics could not be read: access denied"},
};
// clang-format on

}  // namespace

// The array has static storage, so the span never dangles. The ids have gaps, such as from 206 to
// 210, so an id is no index into the span. Many texts are templates for FormatText and fix the
// order and kind of their arguments: 145, "%ls progress %d%%", with the text "Scan" and the
// integer 40 gives "Scan progress 40%". The "%s" in 123 and the "%ls" elsewhere take the same kind
// of argument. "%d" prints the full 64-bit integer, so a byte count of 5000000000 in 180 is not
// cut.
std::span<const Entry> ShellTexts() { return kShellTexts; }

}  // namespace platform::resources
