; KORVEX.CTL - sample configuration of the korvex mailer.
;
; Lines are "Keyword value" or "Keyword = value"; everything after ';' is a
; comment. Relative directories and files live under the system directory
; (the KORVEX environment variable, or the program's directory).

; ---- who we are
address        2:5020/9999@fidonet
AKA            2:5020/9999.1 1:2/3
sysop          Sample Sysop
bbsname        Sample Station
PLACE          Moscow
PHONE          -Unpublished-
FLAGS          XA,CM

; ---- the line
; PORT 1 opens /dev/ttyS0; a device path or the built-in virtual modem work too:
; PORT           /dev/ttyUSB0
; PORT           tcp:127.0.0.1:60179
BAUD           115200
Hardware_Flow  YES
; modem strings: '|' sends Enter, '~' waits half a second
init1          ATZ|
init2          AT&C1&D2|
modem_ok       AT|
Answer_Ring    1
; always ready to answer
ANSWER         0:00-24:00
Call_Time      0:00-24:00
connect_33600  CONNECT 33600,8192,1024,20

; ---- directories
PACKETS        outbound.own
BinkOutbound   outbound
FILES          inbound
FILES_UnSecured inbound.unsecure
File_Boxes     boxes
Flag_Dir       flags
mail_in        netmail
mail_out       netmail
NODELISTPath   nodelist
Log            korvex.log

; ---- netmail to the robot ("Korvex" as the to name). EXEC and SET stay off
; unless Remote_Exec names the sender; EXEC then runs the command below with
; *F the file holding the message's lines (never run as commands).
;k-password          secret
;Remote_Exec         2:5020/1
;Remote_Exec_Command /usr/local/bin/answer-robot *F
;MailBOX             John* = mailbox/john

; ---- sessions and protocols
ProtocolOrder  HZ
EMSI_OH        00:00-24:00
CRC32_Enable   Smart
HydraTxWindow  64
ZFrameType     ZCRCW
Busy_Flags_Create Normal
Busy_Flags_Scan   Normal
CIRCLE         60 (15)
Call_Tries     25

; ---- dial and answer scripts (login.scr beside this file shows the language)
; Script_Dir     scripts
; Answer_Script  banner.scr
; Call_Script    login.scr fido
; a node of its own: "2:5020/100 SET Call_Script=gate.scr" in the SUBSTLIST

; ---- file requests (see freqdirs.lst and magic.lst beside this file)
; FREQ_DIR       freqdirs.lst
; FREQ_NDX       magic.lst
; FREQ_Nodes     All
FREQ_TIME      0:00-24:00
FREQ_Size      4096
FREQ_Number    20

; ---- task-specific lines: [1] only in task 1, [M] only in the master task
[M] Kill_Empty YES
Define STATION sample
[1] TitlePrefix STATION-%TASKNO%

; ---- commands after each session
PROCESS Session echo session done
#echo second command
