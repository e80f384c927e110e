-- v5: Drop the old ".0" agent form from device addresses
UPDATE corvane_device SET jid=REPLACE(jid, '.0', '');
