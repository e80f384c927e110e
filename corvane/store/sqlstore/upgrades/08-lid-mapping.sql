-- v8: Add table for the mapping between LIDs and phone numbers
CREATE TABLE corvane_lid_map (
	lid TEXT PRIMARY KEY,
	pn  TEXT UNIQUE NOT NULL
);
