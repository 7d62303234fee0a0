Define ABC 1
Define ABCD 2
[2,3] bbsname ABCD %TASKNO% %NOPE%
PROCESS Session a
#b
PROCESS_Flag F c
#d
