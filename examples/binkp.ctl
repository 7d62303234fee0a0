; BINKP.CTL - a binkp line next to a modem line, in one configuration.
;
; Two tasks of one system share the outbound, the inbound and the busy
; flags: task 1 ("korvex -N1") keeps the modem, task 2 ("korvex -N2")
; answers binkp on TCP port 24554 and calls the nodes whose dialling data
; is an Internet address. Include it from KORVEX.CTL, or copy the lines.

address        2:5020/9999@fidonet
sysop          Sample Sysop
bbsname        Sample Station
PLACE          Moscow
FLAGS          XA,CM,IBN

PACKETS        outbound.own
BinkOutbound   outbound
FILES          inbound
FILES_UnSecured inbound.unsecure
Flag_Dir       flags
; the passwords of both lines: "2:5020/1 Secret1" (plain or CRAM-MD5 on binkp)
Security       security.lst
; "2:5020/1 PHONE binkp.example.org:24554 CM" makes the binkp task call
; that node; a telephone number keeps it on the modem task.
SUBSTLIST      subst.lst

ANSWER         0:00-24:00
Call_Time      0:00-24:00

; ---- task 1: the modem
[1] PORT       /dev/ttyS0
[1] BAUD       115200
[1] init1      ATZ|

; ---- task 2: binkp on every address (IPv4 and IPv6), default port 24554
[2] PORT       binkp:*:24554
; or one address: binkp:192.0.2.1:24554, binkp:[2001:db8::1]:24554
[2] Binkp_Sessions 8
[2] Binkp_Timeout  120
