// The ids of the window's resources: the dialog templates, their controls, the strings, the
// icon and the logo. Read by the resource compiler and by the code.
#pragma once

#define IDD_ABOUT 100
#define IDS_ABOUT_MENU 101
#define IDD_MAIN 102
#define IDB_LOGO 151
#define IDI_MAIN 152

// The system menu's About item (the system keeps the low four bits of its commands).
#define IDM_ABOUT 0x0010

#define IDC_LOAD_FILE 1000
#define IDC_PROGRESS_BAR 1005
#define IDC_LOG_VIEW 1006
#define IDC_PORT_LIST 1007
#define IDC_BAUD_LIST 1008
#define IDC_BAUD_LABEL 1011
#define IDC_CONNECT 1012
#define IDC_PORT_LABEL 1015
#define IDC_PROGRAM 1016
#define IDC_SERIAL_ENABLE 1022
#define IDC_FILE_PATH 1027
#define IDC_STATUS_LINE 1030
#define IDC_ABOUT_VERSION 1031

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// F1 opens the About box.
#define IDA_MAIN 200
#define IDC_HELP_ABOUT 1040
