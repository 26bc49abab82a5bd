/* The page process's module, as bytes inside the program; the launcher
   writes them out for the web engine to load (page_lane.cpp). */
    .section .rodata
    .balign 16
    .globl halvet_page_lane_module
    .globl halvet_page_lane_module_end
halvet_page_lane_module:
    .incbin HALVET_PAGE_LANE_MODULE
halvet_page_lane_module_end:
    .section .note.GNU-stack,"",@progbits
