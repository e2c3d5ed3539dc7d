// Does not compile: the return type is missing.
ps_main() : SV_Target0 { return 1.0; }
